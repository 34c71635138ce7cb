# Benchmarks of the E1.31 layer.
tessara_add_bench(bench_e131_parse bench_e131_parse.cpp)
tessara_add_bench(bench_ingest bench_ingest.cpp)
target_compile_definitions(bench_ingest PRIVATE TESSARA_SEND_PATH="$<TARGET_FILE:tessara-send>")
add_dependencies(bench_ingest tessara-send)

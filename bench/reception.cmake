# Benchmarks of the E1.31 layer.
tessara_add_bench(bench_e131_parse bench_e131_parse.cpp)

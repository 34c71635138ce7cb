# Widget benchmarks.
tessara_add_bench(bench_widgets bench_widgets.cpp)
target_link_libraries(bench_widgets PRIVATE tessara_ui)

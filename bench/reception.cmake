# Benchmarks of the E1.31 layer.

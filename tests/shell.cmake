# Tests of the command line and interface enumeration.
tessara_add_test(test_command_line SOURCES test_command_line.cpp)
tessara_add_test(test_network_interfaces SOURCES test_network_interfaces.cpp)
tessara_add_test(test_termination_signals SOURCES test_termination_signals.cpp LIBS Qt6::Test)

# Runs the built program itself.
tessara_add_test(test_program SOURCES test_program.cpp)
target_compile_definitions(test_program PRIVATE TESSARA_PROGRAM="$<TARGET_FILE:tessara>")
add_dependencies(test_program tessara)

# Tests of the E1.31 layer, the socket set and the receiver service.
tessara_add_test(test_e131_packet SOURCES test_e131_packet.cpp)
target_compile_definitions(test_e131_packet PRIVATE TESSARA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
tessara_add_test(test_e131_receiver SOURCES test_e131_receiver.cpp)
tessara_add_test(test_sacn_socket SOURCES test_sacn_socket.cpp)
tessara_add_test(test_receiver_service SOURCES test_receiver_service.cpp loopback_sender.h)

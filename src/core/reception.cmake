# Sources of the E1.31 layer and the multicast socket set.
target_sources(tessara_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/thread_name.cpp ${CMAKE_CURRENT_LIST_DIR}/thread_name.h
  ${CMAKE_CURRENT_LIST_DIR}/platform_net.cpp ${CMAKE_CURRENT_LIST_DIR}/platform_net.h
  ${CMAKE_CURRENT_LIST_DIR}/e131_packet.cpp ${CMAKE_CURRENT_LIST_DIR}/e131_packet.h
  ${CMAKE_CURRENT_LIST_DIR}/e131_receiver.cpp ${CMAKE_CURRENT_LIST_DIR}/e131_receiver.h
  ${CMAKE_CURRENT_LIST_DIR}/sacn_socket.cpp ${CMAKE_CURRENT_LIST_DIR}/sacn_socket.h
)

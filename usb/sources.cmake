set(COMX_USB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/byte_ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_threads.cpp
)

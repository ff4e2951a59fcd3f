set(COMX_SERIAL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/admission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/current_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deferred_work.cpp
<<<<<<< HEAD
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/error_abort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/immediate_char.cpp
=======
  ${CMAKE_CURRENT_LIST_DIR}/device_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_information.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal_device_control.cpp
>>>>>>> control
  ${CMAKE_CURRENT_LIST_DIR}/interrupt_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modem_control.cpp
<<<<<<< HEAD
  ${CMAKE_CURRENT_LIST_DIR}/open_close.cpp
=======
  ${CMAKE_CURRENT_LIST_DIR}/purge.cpp
>>>>>>> control
  ${CMAKE_CURRENT_LIST_DIR}/queue_discipline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_timeouts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_cancellation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_forwarding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rx_buffer_resize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stalled_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transmit_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wait_mask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xoff_counter.cpp
)

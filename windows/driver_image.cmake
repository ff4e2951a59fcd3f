# The driver's image and service name, shared by the real-target build and the test of the INF.
set(COMX_DRIVER_IMAGE_NAME comx)
set(COMX_DRIVER_IMAGE_FILE ${COMX_DRIVER_IMAGE_NAME}.sys)

# The fuzz targets, shared by the fuzz build and the corpus replay of the normal build.
# Each name has a source <name>.cpp, an executable fuzz_<name> and seeds in corpus/<name>.
set(TARNWICK_FUZZ_TARGETS
  client_event
  connection_request
  service_event
  capture_task_event
  file_transfer_request
  message_reader
  h3_framing
  certificate_chain
)

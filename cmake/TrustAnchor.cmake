# The certificate authority whose client certificates the control API trusts is compiled
# into the agent. Production builds name its PEM file; every other build directory gets a
# development CA of its own on first configure, whose key never leaves that directory.
set(TARNWICK_CA_PEM "" CACHE FILEPATH
    "PEM file of the CA that issues management client certificates (empty: a development CA in <build>/dev-ca)")

if(TARNWICK_CA_PEM)
  if(NOT EXISTS "${TARNWICK_CA_PEM}")
    message(FATAL_ERROR "TARNWICK_CA_PEM names a missing file: ${TARNWICK_CA_PEM}")
  endif()
  set(TARNWICK_CA_PEM_FILE "${TARNWICK_CA_PEM}")
  # Without the CA's key the tests cannot issue client certificates.
  set(TARNWICK_DEV_CA_DIR "")
else()
  set(TARNWICK_DEV_CA_DIR "${PROJECT_BINARY_DIR}/dev-ca")
  if(NOT EXISTS "${TARNWICK_DEV_CA_DIR}/ca.pem" OR NOT EXISTS "${TARNWICK_DEV_CA_DIR}/ca.key")
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/dev-ca" "${TARNWICK_DEV_CA_DIR}"
                    RESULT_VARIABLE dev_ca_status)
    if(NOT dev_ca_status EQUAL 0)
      message(FATAL_ERROR "scripts/dev-ca failed (${dev_ca_status})")
    endif()
    message(STATUS "Generated a development CA in ${TARNWICK_DEV_CA_DIR}")
  endif()
  set(TARNWICK_CA_PEM_FILE "${TARNWICK_DEV_CA_DIR}/ca.pem")
endif()

# A changed or removed CA file makes the next build configure again.
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARNWICK_CA_PEM_FILE}")
file(READ "${TARNWICK_CA_PEM_FILE}" TARNWICK_CA_PEM_TEXT)
if(NOT TARNWICK_CA_PEM_TEXT MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${TARNWICK_CA_PEM_FILE} holds no PEM certificate")
endif()
string(FIND "${TARNWICK_CA_PEM_TEXT}" ")tarnwick_ca\"" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "${TARNWICK_CA_PEM_FILE} contains the raw string delimiter of the generated source")
endif()
set(TARNWICK_CA_SOURCE "${PROJECT_BINARY_DIR}/generated/ca_certificate.cpp")
configure_file("${PROJECT_SOURCE_DIR}/src/controlserver/ca_certificate.cpp.in" "${TARNWICK_CA_SOURCE}" @ONLY)

# Development signing. The service host admits only client programs signed by the certificate
# its build pins (VANTORA_SIGNER_CERT_SHA256). A build with VANTORA_DEV_SIGNING (the dev preset)
# makes a development certificate of its own when its build folder is first configured (kept in
# the build folder, never committed), pins it, and signs vantora-core and its verb module as they
# are linked, so the host built here admits the core built here. Every other build keeps the
# publisher's pin and signs nothing.
option(VANTORA_DEV_SIGNING "Sign the client programs with a development certificate of this build folder and pin it" OFF)

set(VANTORA_DEV_SIGNER_DIR ${CMAKE_BINARY_DIR}/dev-signer)
set(VANTORA_DEV_SIGNER_CERT ${VANTORA_DEV_SIGNER_DIR}/dev-signer.cert.pem)
set(VANTORA_DEV_SIGNER_KEY ${VANTORA_DEV_SIGNER_DIR}/dev-signer.key.pem)

if(VANTORA_DEV_SIGNING AND NOT VANTORA_FUZZ)
  find_program(VANTORA_OPENSSL openssl REQUIRED)
  if(NOT EXISTS ${VANTORA_DEV_SIGNER_CERT} OR NOT EXISTS ${VANTORA_DEV_SIGNER_KEY})
    file(MAKE_DIRECTORY ${VANTORA_DEV_SIGNER_DIR})
    file(CHMOD ${VANTORA_DEV_SIGNER_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # A P-256 key and a self-signed code-signing certificate, valid for ten years: as long as any
    # build folder lives.
    execute_process(
      COMMAND ${VANTORA_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
              -keyout ${VANTORA_DEV_SIGNER_KEY} -out ${VANTORA_DEV_SIGNER_CERT} -days 3650
              -subj "/CN=Vantora development signer"
              -addext "basicConstraints=critical,CA:FALSE"
              -addext "keyUsage=critical,digitalSignature"
              -addext "extendedKeyUsage=codeSigning"
      RESULT_VARIABLE vantora_signer_made OUTPUT_QUIET ERROR_VARIABLE vantora_signer_error)
    if(NOT vantora_signer_made EQUAL 0)
      file(REMOVE ${VANTORA_DEV_SIGNER_CERT} ${VANTORA_DEV_SIGNER_KEY})
      message(FATAL_ERROR "cannot make the development signer: ${vantora_signer_error}")
    endif()
    file(CHMOD ${VANTORA_DEV_SIGNER_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(
    COMMAND ${VANTORA_OPENSSL} x509 -in ${VANTORA_DEV_SIGNER_CERT} -outform DER
            -out ${VANTORA_DEV_SIGNER_DIR}/dev-signer.cert.der
    RESULT_VARIABLE vantora_signer_read ERROR_VARIABLE vantora_signer_error)
  if(NOT vantora_signer_read EQUAL 0)
    message(FATAL_ERROR "cannot read the development signer: ${vantora_signer_error}")
  endif()
  file(SHA256 ${VANTORA_DEV_SIGNER_DIR}/dev-signer.cert.der vantora_dev_pin)
  set(VANTORA_SIGNER_CERT_SHA256 ${vantora_dev_pin} CACHE STRING
      "SHA-256 (64 lower-case hex digits) of the pinned code-signing certificate" FORCE)
  message(STATUS "Development signer pinned: ${vantora_dev_pin}")
endif()

# vantora_dev_sign(<target>): with development signing, writes "<file>.sig" beside the target's
# file each time it is linked; otherwise nothing.
function(vantora_dev_sign target)
  if(NOT VANTORA_DEV_SIGNING OR VANTORA_FUZZ)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:vantora-sign> sign ${VANTORA_DEV_SIGNER_CERT} ${VANTORA_DEV_SIGNER_KEY}
            $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} with the development signer"
    VERBATIM)
  add_dependencies(${target} vantora-sign)
endfunction()

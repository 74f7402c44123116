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

# The development update key. The same build also makes an Ed25519 key of its own in the same
# folder (never committed) and pins its public half as the first release verification key
# (VANTORA_UPDATE_KEY_RELEASE_2026_1), so the service and the window built here accept an update
# manifest signed with it: the demo service of `make run` signs its manifest so. Every other
# build leaves the release keys as configured (empty unless a release build sets them).
set(VANTORA_DEV_UPDATE_KEY ${VANTORA_DEV_SIGNER_DIR}/dev-update.key.pem)
set(VANTORA_DEV_UPDATE_KEY_ID "release-2026-1")

if(VANTORA_DEV_SIGNING AND NOT VANTORA_FUZZ)
  if(NOT EXISTS ${VANTORA_DEV_UPDATE_KEY})
    execute_process(
      COMMAND ${VANTORA_OPENSSL} genpkey -algorithm ed25519 -out ${VANTORA_DEV_UPDATE_KEY}
      RESULT_VARIABLE vantora_update_key_made OUTPUT_QUIET ERROR_VARIABLE vantora_update_key_error)
    if(NOT vantora_update_key_made EQUAL 0)
      file(REMOVE ${VANTORA_DEV_UPDATE_KEY})
      message(FATAL_ERROR "cannot make the development update key: ${vantora_update_key_error}")
    endif()
    file(CHMOD ${VANTORA_DEV_UPDATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  # The public key's DER form is a 12-byte header and the 32 key bytes; 12 bytes are a whole
  # number of base64 groups, so the last 44 characters of its base64 are the key's own.
  execute_process(
    COMMAND ${VANTORA_OPENSSL} pkey -in ${VANTORA_DEV_UPDATE_KEY} -pubout -outform DER
            -out ${VANTORA_DEV_SIGNER_DIR}/dev-update.pub.der
    RESULT_VARIABLE vantora_update_key_read ERROR_VARIABLE vantora_update_key_error)
  if(vantora_update_key_read EQUAL 0)
    execute_process(
      COMMAND ${VANTORA_OPENSSL} base64 -A -in ${VANTORA_DEV_SIGNER_DIR}/dev-update.pub.der
      RESULT_VARIABLE vantora_update_key_read OUTPUT_VARIABLE vantora_update_key_der
      ERROR_VARIABLE vantora_update_key_error OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  string(LENGTH "${vantora_update_key_der}" vantora_update_key_length)
  if(NOT vantora_update_key_read EQUAL 0 OR NOT vantora_update_key_length EQUAL 60)
    message(FATAL_ERROR "cannot read the development update key: ${vantora_update_key_error}")
  endif()
  string(SUBSTRING "${vantora_update_key_der}" 16 44 vantora_dev_update_key)
  set(VANTORA_UPDATE_KEY_RELEASE_2026_1 ${vantora_dev_update_key} CACHE STRING
      "Update manifest verification key RELEASE_2026_1 (base64)" FORCE)
  message(STATUS "Development update key pinned as ${VANTORA_DEV_UPDATE_KEY_ID}: ${vantora_dev_update_key}")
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

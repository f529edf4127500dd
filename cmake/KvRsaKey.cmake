# The RSA public key that the updater trusts for product-file signatures, and the key
# pairs the tests sign with.
#
#   KV_RSA_PUBLIC_KEY_DER  a DER PKCS #1 RSAPublicKey of a 1024-bit key (140 bytes, as
#                          "openssl rsa -RSAPublicKey_out -outform DER" writes it). Empty:
#                          the key of a local pair made under <build>/keys/ is used.
#
# The private half of a key that a shipped build trusts stays outside the repository and
# outside the build; only locally made test pairs are kept under <build>/keys/.
set(KV_RSA_PUBLIC_KEY_DER "" CACHE FILEPATH
    "DER RSAPublicKey (1024-bit, 140 bytes) built into the updater; empty makes a local key pair")

set(KV_KEY_DIR ${CMAKE_BINARY_DIR}/keys)
set(KV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Makes <build>/keys/<name>_private.pem, <name>_private.der (PKCS #1) and
# <name>_public.der once; later configure runs keep them.
function(kv_make_key_pair name)
  set(pem ${KV_KEY_DIR}/${name}_private.pem)
  set(der ${KV_KEY_DIR}/${name}_private.der)
  set(pub ${KV_KEY_DIR}/${name}_public.der)
  if(EXISTS ${pem} AND EXISTS ${der} AND EXISTS ${pub})
    return()
  endif()
  find_program(KV_OPENSSL openssl)
  if(NOT KV_OPENSSL)
    message(FATAL_ERROR "openssl not found: install the Debian package 'openssl'")
  endif()
  file(MAKE_DIRECTORY ${KV_KEY_DIR})
  foreach(step
      "genrsa;-out;${pem};1024"
      "rsa;-in;${pem};-traditional;-outform;DER;-out;${der}"
      "rsa;-in;${pem};-RSAPublicKey_out;-outform;DER;-out;${pub}")
    execute_process(COMMAND ${KV_OPENSSL} ${step} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      file(REMOVE ${pem} ${der} ${pub})
      message(FATAL_ERROR "openssl ${step} failed: ${err}")
    endif()
  endforeach()
endfunction()

kv_make_key_pair(test)
kv_make_key_pair(other)

if(KV_RSA_PUBLIC_KEY_DER)
  get_filename_component(KV_BUILTIN_KEY ${KV_RSA_PUBLIC_KEY_DER} ABSOLUTE)
  set(KV_BUILTIN_KEY_IS_TEST_KEY 0)
else()
  set(KV_BUILTIN_KEY ${KV_KEY_DIR}/test_public.der)
  set(KV_BUILTIN_KEY_IS_TEST_KEY 1)
  if(KV_BUILD_TYPE_UPPER MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
    message(WARNING
      "This ${CMAKE_BUILD_TYPE} build trusts a key made for the tests: its private half lies in "
      "${KV_KEY_DIR}. Do not ship it; name the release key's public half with "
      "-DKV_RSA_PUBLIC_KEY_DER=<file>.")
  endif()
endif()
if(NOT EXISTS ${KV_BUILTIN_KEY})
  message(FATAL_ERROR "KV_RSA_PUBLIC_KEY_DER: no such file: ${KV_BUILTIN_KEY}")
endif()

# The form is checked byte by byte: SEQUENCE (137 bytes) of INTEGER (129 bytes: a zero,
# then a 1024-bit modulus with its top bit set) and INTEGER (3 bytes, the exponent). The
# longer SubjectPublicKeyInfo form of "openssl rsa -pubout" is refused here.
file(SIZE ${KV_BUILTIN_KEY} kv_key_size)
file(READ ${KV_BUILTIN_KEY} kv_key_hex HEX)
string(SUBSTRING "${kv_key_hex}" 0 14 kv_key_head)
string(SUBSTRING "${kv_key_hex}" 14 2 kv_key_top)
string(SUBSTRING "${kv_key_hex}" 270 4 kv_key_exp)
if(NOT kv_key_size EQUAL 140 OR NOT kv_key_head STREQUAL "30818902818100" OR NOT kv_key_exp STREQUAL "0203"
   OR kv_key_top MATCHES "^[0-7]")
  message(FATAL_ERROR "${KV_BUILTIN_KEY} is not a DER RSAPublicKey of a 1024-bit key (140 bytes, "
                      "\"openssl rsa -RSAPublicKey_out -outform DER\"); it has ${kv_key_size} bytes")
endif()

string(REGEX REPLACE "(..)" "0x\\1," KV_BUILTIN_KEY_BYTES "${kv_key_hex}")
file(MAKE_DIRECTORY ${KV_GENERATED_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/kv_builtin_public_key.h.in ${KV_GENERATED_DIR}/kv_builtin_public_key.h @ONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KV_BUILTIN_KEY})

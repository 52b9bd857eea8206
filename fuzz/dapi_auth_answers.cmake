# The Domain Manager's JSON answers to identify and login, for both API
# versions, as the HTTPS client reads them.
daved_add_fuzz_target(dapi_auth_answers_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/dapi_auth_answers_fuzz.cpp
                      LIBS daved_api CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/dapi_auth_answers_fuzz)
if(TARGET dapi_auth_answers_fuzz)
  target_include_directories(dapi_auth_answers_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/stack/duvuzi_core/src/auth")
endif()

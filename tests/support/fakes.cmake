# The fake model provider and the fake account service, in every
# configuration (the release one too, PELMORA_TESTS off): the README's first
# examples run build/tests/fake-provider and build/tests/fake-account against
# the release build that scripts/run.sh makes. Neither uses a test framework;
# the tests and the other fakes (tests/CMakeLists.txt) link their libraries.
# Included from the top-level CMakeLists.txt, so paths are spelled out.

# The fake model provider: a library for tests and the executable
# build/tests/fake-provider.
file(GLOB _fake_provider CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fake_provider/*.cpp)
add_library(pelmora_fake_provider STATIC ${_fake_provider})
target_include_directories(pelmora_fake_provider PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pelmora_fake_provider PUBLIC pelmora_core Boost::headers OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  Threads::Threads)
target_compile_definitions(pelmora_fake_provider PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_compile_options(pelmora_fake_provider PRIVATE ${PELMORA_WARNINGS})
add_executable(pelmora_fake_provider_main ${CMAKE_CURRENT_LIST_DIR}/fake_provider/main.cxx)
target_link_libraries(pelmora_fake_provider_main PRIVATE pelmora_fake_provider)
set_target_properties(pelmora_fake_provider_main PROPERTIES OUTPUT_NAME fake-provider
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
pelmora_heavy(pelmora_fake_provider pelmora_fake_provider_main)

# The fake account service: a library for tests and the executable
# build/tests/fake-account. Its own tests are in the test build
# (pelmora_fake_account_tests, tests/CMakeLists.txt).
add_library(pelmora_fake_account STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_account/fake_account.cpp)
target_link_libraries(pelmora_fake_account PUBLIC pelmora_fake_provider)
target_compile_options(pelmora_fake_account PRIVATE ${PELMORA_WARNINGS})
add_executable(pelmora_fake_account_main ${CMAKE_CURRENT_LIST_DIR}/fake_account/main.cxx)
target_link_libraries(pelmora_fake_account_main PRIVATE pelmora_fake_account)
set_target_properties(pelmora_fake_account_main PROPERTIES OUTPUT_NAME fake-account
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

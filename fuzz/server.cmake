# The server's harnesses: a damaged infobase file opened through KtSrv4's
# export, with a seed writer of their own (fuzz_server_seeds CORPUS).
kelto_fuzz(server_open SOURCES server_open.cpp LIBS kelto_api_shell kelto_sys)
foreach(t fuzz_server_open fuzz_server_open_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
    add_dependencies(${t} KtSrv4 IbxEnu4)
  endif()
endforeach()
if(NOT KELTO_FUZZ)
  add_executable(fuzz_server_seeds server_seeds.cpp)
  target_include_directories(fuzz_server_seeds PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(fuzz_server_seeds PRIVATE kelto_api_shell kelto_sys)
  add_dependencies(fuzz_server_seeds KtSrv4 IbxEnu4)
endif()
# The infobase builder's reader of descriptions (outside text).
kelto_fuzz(mkinfobase_markup SOURCES mkinfobase_markup.cpp LIBS kelto_mkinfobase)
# Page descriptions (outside text) through the page-description parser.
kelto_fuzz(server_page_description SOURCES server_page_description.cpp LIBS kelto_api_pages)

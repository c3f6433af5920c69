# cmake -P check_install.cmake <build dir> <scratch prefix>: installs there, checks bin/sshclock.
set(build_dir ${CMAKE_ARGV3})
set(prefix ${CMAKE_ARGV4})
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${build_dir} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
if(NOT EXISTS ${prefix}/bin/sshclock)
    message(FATAL_ERROR "${prefix}/bin/sshclock was not installed")
endif()

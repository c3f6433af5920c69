# cmake -P check_install.cmake <build dir> <scratch prefix>: installs there, checks the programs,
# their man pages and the desktop integration (desktop file, metainfo, icons).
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
set(id io.github.sshclock.SshClock)
foreach(f bin/sshclock-exec bin/sshclock-time share/man/man1/sshclock-time.1.gz
          share/man/man1/sshclock.1.gz share/man/man1/sshclock-exec.1.gz
          share/applications/${id}.desktop share/metainfo/${id}.metainfo.xml
          share/icons/hicolor/scalable/apps/${id}.svg share/icons/hicolor/16x16/apps/${id}.png
          share/icons/hicolor/512x512/apps/${id}.png share/doc/sshclock/copyright)
    if(NOT EXISTS ${prefix}/${f})
        message(FATAL_ERROR "${prefix}/${f} was not installed")
    endif()
endforeach()

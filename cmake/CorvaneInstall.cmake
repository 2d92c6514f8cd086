# What `cmake --install` places (DESTDIR and CMAKE_INSTALL_PREFIX apply):
#   PREFIX/bin/               the tools and the two dialogs
#   PREFIX/lib/corvane/       the service manager and the service programs
#   PREFIX/lib/systemd/system/cvsvcd.service
#   PREFIX/share/corvane/     the MAC vendor list (networkservices/), the registry's protected key
#                             (foundation/) and the demo configurations
# Nothing lands outside the prefix: scripts/check-readme stages an install and checks that, and
# that scripts/uninstall (the target "uninstall") removes it again.
#
# The target `programs` builds what the install places and nothing else, no test or benchmark:
# `scripts/build release programs`.
add_custom_target(programs)
set(corvane_installed_tools cvreg cveventlog cvsvc cvcred cvaccount cvperf cvinfo cvschema
                            cv_config_assistant corvane_support)
foreach(program ${corvane_installed_tools})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
    add_dependencies(programs ${program})
  endif()
endforeach()
foreach(program cvsvcd cv_network_svc corvane_hb_svc)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION lib/corvane)
    add_dependencies(programs ${program})
  endif()
endforeach()
if(TARGET mac_vendor_list)
  add_dependencies(programs mac_vendor_list)
endif()

# The unit names the programs by the prefix given at install time (cmake --install --prefix).
install(CODE "
  set(CORVANE_INSTALL_SERVICE_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/corvane\")
  configure_file(\"${PROJECT_SOURCE_DIR}/platform/tools/cvsvcd.service.in\"
                 \"${PROJECT_BINARY_DIR}/cvsvcd.service\" @ONLY)")
install(FILES "${PROJECT_BINARY_DIR}/cvsvcd.service" DESTINATION lib/systemd/system)

file(GLOB corvane_demo_files CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/networkservices/demo/*.reg"
  "${PROJECT_SOURCE_DIR}/agentheartbeat/demo/*.reg")
install(FILES ${corvane_demo_files} DESTINATION share/corvane/demo)

# `cmake --build BUILD --target uninstall` removes what the last install from BUILD wrote (its
# install_manifest.txt; DESTDIR as for the install) and says what it leaves: scripts/uninstall.
add_custom_target(uninstall
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/uninstall" "${PROJECT_BINARY_DIR}"
  USES_TERMINAL
  COMMENT "Removing what cmake --install wrote from ${PROJECT_BINARY_DIR}")

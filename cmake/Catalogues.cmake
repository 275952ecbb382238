# Translations: each po/LANG.po of a text domain becomes share/locale/LANG/LC_MESSAGES/DOMAIN.mo in
# the build folder (where the host library finds it from ../share/locale) and in the installed tree.
#   daq_catalogues(TARGET DOMAIN PO_DIR): the catalogues are made before TARGET.
include_guard(GLOBAL)
find_program(DAQ_MSGFMT msgfmt REQUIRED)
function(daq_catalogues target domain po_dir)
  file(GLOB pos CONFIGURE_DEPENDS ${po_dir}/*.po)
  set(mos)
  foreach(po ${pos})
    get_filename_component(lang ${po} NAME_WE)
    set(dir ${CMAKE_BINARY_DIR}/share/locale/${lang}/LC_MESSAGES)
    set(mo ${dir}/${domain}.mo)
    add_custom_command(OUTPUT ${mo} COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                       COMMAND ${DAQ_MSGFMT} -o ${mo} ${po} DEPENDS ${po}
                       COMMENT "Catalogue ${lang} of ${target}")
    install(FILES ${mo} DESTINATION share/locale/${lang}/LC_MESSAGES)
    list(APPEND mos ${mo})
  endforeach()
  if(mos)
    add_custom_target(${target}_catalogues DEPENDS ${mos})
    add_dependencies(${target} ${target}_catalogues)
  endif()
endfunction()

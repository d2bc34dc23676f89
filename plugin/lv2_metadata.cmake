# Corrects the LV2 description that the framework's generator writes into the bundle, so that
# the bundle passes lv2_validate. Run after the generator, at build time:
#   cmake -DBUNDLE=<orbiphon.lv2> -DURI=<plug-in URI> -P lv2_metadata.cmake
# Each correction names the text it expects; a generator that writes something else stops the
# build, so that a framework update cannot slip past unnoticed.
#  - dsp.ttl: the plug-in is also a doap:Project, the class doap:maintainer and doap:release
#    are defined on.
#  - ui.ttl: ui:noUserResize is a feature, not extension data; opts:interface is extension
#    data, not a feature. (The UI answers for both either way.)
#  - manifest.ttl: no preset for the single unnamed program, which does nothing when chosen
#    (the plug-in has no programs of its own; hosts then list no empty preset).

function(correct file expected replacement)
  file(READ "${file}" text)
  string(FIND "${text}" "${replacement}" already)
  string(FIND "${text}" "${expected}" found)
  if(found EQUAL -1)
    if(already EQUAL -1 OR replacement STREQUAL "")
      message(FATAL_ERROR "lv2_metadata: ${file} does not hold the text to correct:\n${expected}")
    endif()
    return()
  endif()
  string(REPLACE "${expected}" "${replacement}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

correct("${BUNDLE}/dsp.ttl"
        "<${URI}>\n\tui:ui <${URI}:UI> ;\n\ta lv2:Plugin ;\n"
        "<${URI}>\n\tui:ui <${URI}:UI> ;\n\ta lv2:Plugin, doap:Project ;\n")
correct("${BUNDLE}/ui.ttl"
        "\t\topts:interface ,\n\t\tui:noUserResize ,\n\t\tui:resize ;\n"
        "\t\topts:interface ,\n\t\tui:resize ;\n")
correct("${BUNDLE}/ui.ttl"
        "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\topts:interface ,\n\t\topts:options ;\n"
        "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\topts:options ;\n")
file(READ "${BUNDLE}/manifest.ttl" manifest)
set(unnamed_preset "<${URI}:preset1>\n\ta pset:Preset ;\n\tlv2:appliesTo <${URI}> ;\n\trdfs:label \"\" ;\n\tstate:state [ <${URI}:Program> \"0\"^^xsd:int ; ] .\n\n")
string(FIND "${manifest}" "pset:Preset" any_preset)
if(NOT any_preset EQUAL -1)
  correct("${BUNDLE}/manifest.ttl" "${unnamed_preset}" "")
endif()

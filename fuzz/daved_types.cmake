# Text forms of identifiers, domain uuids and names (adverts, browse filters,
# Domain Manager answers) and records of formats and capability masks as a
# device or the Domain Manager may fill them.
daved_add_fuzz_target(daved_types_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/daved_types_fuzz.cpp LIBS daved_platform
                      CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/daved_types_fuzz)

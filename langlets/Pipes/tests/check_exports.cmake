cmake_minimum_required(VERSION 3.25)
# Compares the functions that libkivpipes exports with exports.txt, both ways.
include(${CMAKE_CURRENT_LIST_DIR}/../../../tests/support/exported_symbols.cmake)
check_exported_symbols(${LIB} TtWw ${EXPECTED})

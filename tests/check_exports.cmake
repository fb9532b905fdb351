cmake_minimum_required(VERSION 3.25)
# Compares the dynamic symbols that libkiv and libkivmalloc define with the
# lists in exports/: kivmalloc.txt for the allocator, every other file for the
# runtime.  Functions and data objects both count.
include(${CMAKE_CURRENT_LIST_DIR}/support/exported_symbols.cmake)

file(GLOB runtime_lists ${EXPECTED_DIR}/*.txt)
list(REMOVE_ITEM runtime_lists ${EXPECTED_DIR}/kivmalloc.txt)
check_exported_symbols(${LIB} TtWwDdBbRrVv ${runtime_lists})
check_exported_symbols(${MALLOC_LIB} TtWwDdBbRrVv ${EXPECTED_DIR}/kivmalloc.txt)

// Compiled only to build the test programs' precompiled header
// (talvoro_test_pch in CMakeLists.txt); it defines nothing.

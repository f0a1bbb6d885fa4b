// The shared library is the api subsystem linked whole; CMake wants one source of its own.

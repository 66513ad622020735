// The program that carries the test programs' precompiled header: it has no tests of its own.

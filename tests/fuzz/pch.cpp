// The libFuzzer harnesses' shared precompiled header is built with this (empty) source.

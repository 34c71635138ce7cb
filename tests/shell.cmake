# Tests of the command line and interface enumeration.

# Sources of the command line and interface enumeration.
target_sources(tessara_core PRIVATE
  core/command_line.cpp core/command_line.h
  core/network_interfaces.cpp core/network_interfaces.h
  core/termination_signals.cpp core/termination_signals.h
)

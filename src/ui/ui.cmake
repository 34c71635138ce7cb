# Widget sources: target_sources(tessara_ui PRIVATE ...).
target_sources(tessara_ui PRIVATE
  ui/channel_view.cpp ui/channel_view.h
  ui/universe_list.cpp ui/universe_list.h
  ui/universe_window.cpp ui/universe_window.h
  ui/main_window.cpp ui/main_window.h
)

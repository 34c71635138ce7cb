# Widget tests (tessara_add_test(... GUI)).
tessara_add_test(test_channel_view SOURCES test_channel_view.cpp widget_test_app.h GUI)
tessara_add_test(test_universe_list SOURCES test_universe_list.cpp widget_test_app.h GUI)
tessara_add_test(test_universe_window SOURCES test_universe_window.cpp widget_test_app.h GUI)
tessara_add_test(test_main_window SOURCES test_main_window.cpp widget_test_app.h GUI)

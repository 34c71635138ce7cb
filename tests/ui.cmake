# Widget tests (tessara_add_test(... GUI)).

# Widget sources: target_sources(tessara_ui PRIVATE ...).

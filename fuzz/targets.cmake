# One libFuzzer executable per target; corpus/<name>/ seeds it and
# regressions/<name>/ keeps every input that once failed.
tavo_fuzz_target(header_fuzz fuzz_store fuzz_platform)
tavo_fuzz_target(overview_fuzz fuzz_store fuzz_dbm fuzz_platform)
tavo_fuzz_target(active_fuzz fuzz_store fuzz_dbm fuzz_platform)
tavo_fuzz_target(dbm_fuzz fuzz_dbm fuzz_dbmcheck fuzz_platform_testing fuzz_platform)
tavo_fuzz_target(dayfile_fuzz fuzz_rehist fuzz_store fuzz_dbm fuzz_dbmcheck fuzz_platform)

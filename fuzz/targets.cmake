# One libFuzzer executable per target; corpus/<name>/ seeds it and
# regressions/<name>/ keeps every input that once failed.
tavo_fuzz_target(header_fuzz fuzz_store fuzz_platform)
tavo_fuzz_target(overview_fuzz fuzz_store fuzz_dbm fuzz_platform)
tavo_fuzz_target(active_fuzz fuzz_store fuzz_dbm fuzz_platform)
tavo_fuzz_target(dbm_fuzz fuzz_dbm fuzz_dbmcheck fuzz_platform_testing fuzz_platform)
tavo_fuzz_target(dayfile_fuzz fuzz_rehist fuzz_store fuzz_dbm fuzz_dbmcheck fuzz_platform)
tavo_fuzz_target(article_fuzz fuzz_store fuzz_dbm fuzz_platform)
tavo_fuzz_target(checker_fuzz fuzz_dbm fuzz_dbmcheck fuzz_platform)
# The states an interrupted run leaves are resumed by the programs
# themselves, as a user runs them.
tavo_fuzz_target(journal_fuzz fuzz_convert fuzz_store fuzz_dbm fuzz_platform)
target_compile_definitions(journal_fuzz PRIVATE TAVO_CONVERT_PROGRAM="$<TARGET_FILE:convert>"
                                                TAVO_REHIST_PROGRAM="$<TARGET_FILE:rehist>")
add_dependencies(journal_fuzz convert rehist)

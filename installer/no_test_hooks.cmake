# Fails the build when PROGRAM carries a test-build hook: the environment
# switches that answer dialogs, add a page query or inject a script exist
# only in test builds.
file(STRINGS "${PROGRAM}" hooks REGEX "ORBANA_INSTALLER_TEST_|orbanaTest" LIMIT_COUNT 1)
if(hooks)
  message(FATAL_ERROR "${PROGRAM} contains a test hook: ${hooks}")
endif()

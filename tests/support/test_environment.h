// What every test program sets up before its first test: a runtime directory
// of its own, so that the windows and other private state of the code under
// test (and of the programs it starts, which inherit the environment) never
// reach /run or the tester's session.
#ifndef TESTS_SUPPORT_TEST_ENVIRONMENT_H_
#define TESTS_SUPPORT_TEST_ENVIRONMENT_H_

#include <string>

// Points RUNTIME_DIRECTORY at a fresh folder that is removed when the program
// ends; returns the folder.
const std::string& UseTestRuntimeDirectory();

// Test programs do not live beside the crypto module: they load the one the
// build made, as the service program loads it, on first use.
void UseBuiltCryptoModule();
// That module's file.
const char* BuiltCryptoModuleFile();

#endif  // TESTS_SUPPORT_TEST_ENVIRONMENT_H_

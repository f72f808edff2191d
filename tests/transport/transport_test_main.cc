/*
 * Gives the tests a hook that registers the tools classes.
 */
#include "cd_tools/tools_classes.h"

void RegisterClassesForTests() { RegisterToolsClasses(); }

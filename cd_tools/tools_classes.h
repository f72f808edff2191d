// Registration of the tools library's archivable classes.
#ifndef CD_TOOLS_TOOLS_CLASSES_H_
#define CD_TOOLS_TOOLS_CLASSES_H_

// Registers the standard collections and the tools library's classes.
void RegisterToolsClasses();

#endif  // CD_TOOLS_TOOLS_CLASSES_H_

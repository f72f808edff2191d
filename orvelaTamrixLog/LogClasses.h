// Registration of the log record classes with the class registry.
#ifndef ORVELATAMRIXLOG_LOGCLASSES_H_
#define ORVELATAMRIXLOG_LOGCLASSES_H_

// Registers the core collections and CLogRec, CLogField, CLogArray, CLogString,
// CCliParam, CSrvParam, CCliInfo and CLogClientData. Call before the first archive is read.
void RegisterLogClasses();

#endif  // ORVELATAMRIXLOG_LOGCLASSES_H_

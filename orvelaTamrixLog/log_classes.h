// Registration of the log record classes with the class registry.
#ifndef ORVELATAMRIXLOG_LOG_CLASSES_H_
#define ORVELATAMRIXLOG_LOG_CLASSES_H_

// Registers the core collections and CLogRec, CLogField, CLogArray, CLogString,
// CCliParam, CSrvParam, CCliInfo and CLogClientData. Call before the first archive is read.
void RegisterLogClasses();

#endif  // ORVELATAMRIXLOG_LOG_CLASSES_H_

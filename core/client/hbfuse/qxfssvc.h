// TEMPORARY STUB (not committed)
#pragma once
void qxfssvc__setSkip(const char *skipDeviceIDs, int skipLocal);
void qxfssvc__setAgentURL(const char *url);
void qxfs__driveInfoBegin(const char *deviceID, const char *serviceID, bool token, bool justShares);
void qxfs__driveInfoEnd();

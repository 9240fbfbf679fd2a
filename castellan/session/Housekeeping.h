// Checks the main loop runs now and then, and the wipe of the live state when
// the server stops being the cluster master. Main thread only.
#pragma once

#include <string>

#include "CaptionControl.h"

class VoroDBConn;

// Disconnects and deletes every live session of the account; the number of
// sessions found.
int RemovePreviousLogin(VoroDBConn& dbc, std::string sOrg, std::string sUserName);
// Logs out the accounts an outside tool put into table removelist.
void CheckRemoveList(VoroDBConn& dbc);
// Applies setting changes that an outside tool announced in table modifiedAC.
void CheckACReconfig(VoroDBConn& dbc);
// Drops every connection and the live state but the server's own row.
void CleanSlate(VoroDBConn& dbc);

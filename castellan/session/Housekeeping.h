// Checks the main loop runs now and then, and the wipe of the live state when
// the server stops being the cluster master. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CaptionControl.h"

class VoroDBConn;
namespace DavAde {
class Client;
}

// Disconnects and deletes every live session of the account; the number of
// sessions found. With connectionsLeft, the sessions' connections are only
// listed there for the main thread to take out, and any thread may call it.
int RemovePreviousLogin(VoroDBConn& dbc, std::string sOrg, std::string sUserName,
                        std::vector<std::weak_ptr<DavAde::Client>>* connectionsLeft = nullptr);
// Logs out the accounts an outside tool put into table removelist.
void CheckRemoveList(VoroDBConn& dbc);
// Applies setting changes that an outside tool announced in table modifiedAC.
void CheckACReconfig(VoroDBConn& dbc);
// Drops every connection and the live state but the server's own row.
void CleanSlate(VoroDBConn& dbc);

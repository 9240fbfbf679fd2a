#include "ConnectedClients.h"

DavAde::ClientTable ctClients;

// The VADI client: include this one header.
//
//   option.h    Option, the connection settings
//   instance.h  Instance (connection, signing, reconnection, facade pool)
//               and the package's default instance: Connect, Client,
//               DefaultInstance, SetDefaultInstance
//   vadi.h      VADI, the facade of the service's methods
//   records.h   DataValue and the records the service sends as JSON
#pragma once

#include "gsdkclient/instance.h"
#include "gsdkclient/option.h"
#include "gsdkclient/records.h"
#include "gsdkclient/vadi.h"

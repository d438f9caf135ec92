// The "vexa_cgi" table of vexacgi: the CGI rows and the table, record, field,
// transaction, result, event, date and text functions, carried out through the client
// library on one connection to vexad.
#pragma once

// Registers the table. 0 or -1.
int register_vexacgi_rows();
// Logs out when connected.
void end_gateway_connection();

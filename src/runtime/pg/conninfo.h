// Connection strings as they show on a command line: MaskPassword hides the
// secrets a string gives libpq, so that a copy of it that others can read
// (the process's own arguments in /proc/PID/cmdline and ps) no longer holds
// them.
//
// The string is read as libpq reads it. A string that starts with
// "postgresql://" or "postgres://" is a URI: the password is the user
// information's text after the first ':' and before the '@'
// (postgresql://user:secret@host), and the value of each query parameter whose
// name, percent-decoded, is a secret key (?password=secret&...). Any other
// string that holds an '=' is a list of key=value pairs separated by white
// space, where a value is a run of non-space bytes or a single-quoted string
// and a backslash takes the next byte as it is (password='se cr\'et'). Any
// other string is a database name, which holds no password.
//
// The secret keys are "password" and "sslpassword" (the passphrase of the
// client key). Each of their values is replaced byte for byte by '*' as it is
// written (percent escapes, backslashes and all; the quotes of a quoted value
// stay), so the result has the length of the input and every byte outside the
// secrets unchanged. Reading stops where libpq would refuse the string (a key
// without '=', an unterminated quote, a URI with a malformed host or query
// parameter); secrets before that point are masked, the rest is left as it
// is. An empty password changes nothing, and a secret key inside another
// value (options='-c password=x', dbname=password=x) is not one.
//
// A pure function: any thread.
#pragma once

#include <string>
#include <string_view>

namespace rt::pg {

std::string MaskPassword(std::string_view conninfo);

}  // namespace rt::pg

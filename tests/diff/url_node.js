// The reference side of the URL differential test: reads the same hex lines as url_dump and
// prints the platform URL object's reading of each as one JSON object per line.
'use strict';

const fs = require('fs');

const decoder = new TextDecoder('utf-8');  // ill-formed bytes become U+FFFD, as in the shell
const fields = ['href', 'protocol', 'username', 'password', 'hostname', 'port', 'pathname',
                'search', 'hash'];
const out = [];
const lines = fs.readFileSync(0, 'latin1').split('\n');
if (lines[lines.length - 1] === '') lines.pop();  // the last line's newline
for (const line of lines) {
  const input = decoder.decode(Buffer.from(line.trim(), 'hex'));
  let result;
  try {
    const url = new URL(input);
    result = {};
    for (const f of fields) result[f] = url[f];
  } catch (e) {
    result = {failure: true};
  }
  out.push(JSON.stringify(result));
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));

#!/usr/bin/env bash
# Makes udp-streaming-vectors.txt with the OpenSSL command line alone: the key of a
# streaming password, the start of its IV table, and one datagram of each crypto type
# (1 AES-256-CBC, 2 AES-256-CBC with a table index, 3 ChaCha20, 4 ChaCha20 with a table
# index). Run: bash udp-streaming-vectors.sh [path/to/openssl] > udp-streaming-vectors.txt
set -euo pipefail
openssl=${1:-openssl}
salt=5a1e7c3b-90d2-4f68-a1b4-7c2e9d05f3a8
seedText=e8b40f27-3c5d-4a91-86f2-1d7b0ac9e364
hex() { od -An -v -tx1 | tr -d ' \n'; }
unhex() { printf "$(sed 's/../\\x&/g')"; }
pbkdf2() {  # hex password, iterations, bytes
  "$openssl" kdf -binary -keylen "$3" -kdfopt digest:SHA1 -kdfopt "hexpass:$1" -kdfopt "salt:$salt" \
    -kdfopt "iter:$2" PBKDF2 | hex
}

password=8f3a0c11d2e4b6a89c7e5f4132ab90cdef01234567890abcdeffedcba9876543210f1e2d3c4b5a69788796a5b4c3d2e1f0
key=$(pbkdf2 "$password" 15000 32)

# The table: AES-256-ECB (key from the key) over a 512-byte seed, 511 bytes per round,
# each round's output fed back over the start of the seed. The first round yields the
# first 496 table bytes: the seed's first 496 bytes encrypted.
tableKey=$(pbkdf2 "$key" 15000 32)
seedTextHex=$(printf '%s' "$seedText" | hex)
seed=$(pbkdf2 "$key$seedTextHex" 10000 512)
tablePrefix=$(printf '%s' "${seed:0:992}" | unhex | "$openssl" enc -aes-256-ecb -nopad -K "$tableKey" | hex)

# The plaintext of a media datagram: version 1, 0, kind 0, session 7, counter 42, then
# op 9 (token 0x1234, packet "hello, stream").
packet=$(printf 'hello, stream' | hex)
size=$(printf '%04x' $(( 2 + ${#packet} / 2 )))
plaintext=010000$(printf '%016x' 7)$(printf '%08x' 42)0100000900000000${size}1234${packet}

iv=000102030405060708090a0b0c0d0e0f
enc() {  # cipher, iv
  printf '%s' "$plaintext" | unhex | "$openssl" enc "-$1" -K "$key" -iv "$2" | hex
}
index2=5
index4=300
iv2=${tablePrefix:$(( index2 * 2 )):32}
iv4=${tablePrefix:$(( index4 * 2 )):32}

echo "password=$password"
echo "key=$key"
echo "tablePrefix=$tablePrefix"
echo "plaintext=$plaintext"
echo "datagram1=$iv$(enc aes-256-cbc "$iv")"
echo "datagram2=$(printf '%04x' $index2)$(enc aes-256-cbc "$iv2")"
echo "datagram3=$iv$(enc chacha20 "$iv")"
echo "datagram4=$(printf '%04x' $index4)$(enc chacha20 "$iv4")"

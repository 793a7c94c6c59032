#!/usr/bin/env bash
# Fails when code under src/ or testing/ calls one of protobuf's checked
# serialisers, which abort on a message that lacks a required field. Senders
# use qor::proto::serializeMessage instead (src/protos/proto_io.cpp is the one
# place allowed to touch the runtime's serialisers).
set -euo pipefail
root=${1:?usage: check_serialize_calls.sh PROJECT_ROOT}
cd "$root"
pattern='\b(SerializeAsString|SerializeToString|SerializeToArray|SerializeToCodedStream|SerializeToZeroCopyStream|SerializeToOstream|SerializeToFileDescriptor|AppendToString)\s*\('
dirs=()
for d in src testing; do [[ -d $d ]] && dirs+=("$d"); done
((${#dirs[@]})) || exit 0
hits=$(grep -rnPI --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' \
         "$pattern" "${dirs[@]}" | grep -v '^src/protos/proto_io\.cpp:' |
       grep -vP '^[^:]+:\d+:\s*//' || true)
if [[ -n $hits ]]; then
  echo "checked protobuf serialiser called directly; use qor::proto::serializeMessage:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "no direct checked serialiser calls"

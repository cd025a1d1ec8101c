#!/usr/bin/python3
"""Opens and seals cache files independently of the agent: the schema comes
from protoc's descriptor set, AES-GCM from python3-cryptography.

    cache_file_tool.py open FILE           prints the State in text format
    cache_file_tool.py seal META PLAIN FILE
        writes a Container whose metadata is the hex bytes META (the IV taken
        from its field 2 when present, else the fixed IV) and whose payload
        seals the hex bytes PLAIN
    cache_file_tool.py deprecated PLAIN FILE
        writes an older installation's cache file: the hex bytes PLAIN and
        their MD5 in hex, GOST 28147-89 encrypted by openssl (zero IV, the key
        the GOST R 34.11-94 digest of the deprecated key text)
    cache_file_tool.py deprecated-raw BODY FILE
        the same with the hex bytes BODY encrypted as they are (no digest added)

Environment: ZV_PROTOC, ZV_SOURCE_ROOT, ZV_PROTOBUF_INCLUDE, CACHE_KEY and
CACHE_IV, DEPRECATED_KEY (hex). Exit status 1 when the file does not open.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from google.protobuf import descriptor_pb2, message_factory, text_format


def messages():
    root = os.environ["ZV_SOURCE_ROOT"]
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([os.environ["ZV_PROTOC"], "-I", root, "-I", root + "/schemas", "-I",
                        os.environ["ZV_PROTOBUF_INCLUDE"], "--include_imports",
                        "--descriptor_set_out=" + out.name, "qe/proto/cache.proto"], check=True, cwd=root)
        files = descriptor_pb2.FileDescriptorSet.FromString(open(out.name, "rb").read())
    return message_factory.GetMessages(files.file)


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, check=True,
                          stderr=subprocess.DEVNULL).stdout


def deprecated(body, path):
    text = bytes.fromhex(os.environ["DEPRECATED_KEY"])
    key = openssl(["dgst", "-engine", "gost", "-md_gost94", "-binary"], text)
    os.environ["CRYPT_PARAMS"] = "id-Gost28147-89-CryptoPro-A-ParamSet"
    sealed = openssl(["enc", "-engine", "gost", "-gost89", "-K", key.hex(), "-iv", "00" * 8], body)
    with open(path, "wb") as out:
        out.write(sealed)
    return 0


def main():
    if sys.argv[1] == "deprecated":
        plain = bytes.fromhex(sys.argv[2])
        return deprecated(plain + hashlib.md5(plain).hexdigest().encode(), sys.argv[3])
    if sys.argv[1] == "deprecated-raw":
        return deprecated(bytes.fromhex(sys.argv[2]), sys.argv[3])
    types = messages()
    key = bytes.fromhex(os.environ["CACHE_KEY"])
    fixed_iv = bytes.fromhex(os.environ["CACHE_IV"])
    if sys.argv[1] == "open":
        container = types["qe.cache.Container"].FromString(open(sys.argv[2], "rb").read())
        metadata = types["qe.cache.Metadata"].FromString(container.metadata)
        iv = metadata.iv if metadata.HasField("iv") else fixed_iv
        try:
            plain = AESGCM(key).decrypt(iv, container.payload, container.metadata)
        except InvalidTag:
            print("tag mismatch")
            return 1
        state = types["qe.cache.State"].FromString(plain)
        print("metadata_version: %d iv_size: %d" % (metadata.version, len(metadata.iv)))
        print(text_format.MessageToString(state, as_one_line=True))
        return 0
    metadata = bytes.fromhex(sys.argv[2])
    parsed = types["qe.cache.Metadata"]()
    parsed.MergeFromString(metadata)
    iv = parsed.iv if parsed.HasField("iv") else fixed_iv
    container = types["qe.cache.Container"](version=1, metadata=metadata)
    container.payload = AESGCM(key).encrypt(iv, bytes.fromhex(sys.argv[3]), metadata)
    with open(sys.argv[4], "wb") as out:
        out.write(container.SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main())

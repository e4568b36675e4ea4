# A plain ZeroMQ DEALER peer of a sharing server: sends one packet's wire bytes (hex, argument
# 2) to the server on 127.0.0.1 at the port in argument 1 and prints the answer's frames in hex.
import sys

import zmq


def main():
    port = int(sys.argv[1])
    request = bytes.fromhex(sys.argv[2])
    context = zmq.Context()
    socket = context.socket(zmq.DEALER)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 10000)
    socket.connect("tcp://127.0.0.1:%d" % port)
    socket.send(request)
    try:
        frames = socket.recv_multipart()
    except zmq.Again:
        print("no answer", file=sys.stderr)
        return 1
    finally:
        socket.close()
        context.term()
    print(" ".join(frame.hex() for frame in frames))
    return 0


if __name__ == "__main__":
    sys.exit(main())

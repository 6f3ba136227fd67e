#!/usr/bin/env python3
"""shared-link-proxy.py LISTEN_PORT TARGET_PORT DELAY_MS MBIT: a TCP proxy on 127.0.0.1 that
models one link: every chunk waits its turn on the link's MBIT each way, shared by all the
connections through it, then DELAY_MS more before it is passed on. Order is kept within each
connection. For several attachments over one office link, where a cap per connection would
give each of them a link of its own."""
import asyncio
import sys
import time

LISTEN, TARGET = int(sys.argv[1]), int(sys.argv[2])
DELAY = float(sys.argv[3]) / 1000
RATE = float(sys.argv[4]) * 125000  # bytes per second
# When each direction of the one link is free again, shared by every connection.
free_at = {"up": 0.0, "down": 0.0}


async def pipe(reader, writer, direction):
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(65536)
            now = time.monotonic()
            free_at[direction] = max(free_at[direction], now) + len(data) / RATE
            await queue.put((free_at[direction] + DELAY, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    await asyncio.gather(receive(), send(), return_exceptions=True)
    writer.close()


async def handle(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", TARGET)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer, "up"),
                         pipe(server_reader, client_writer, "down"),
                         return_exceptions=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN)
    async with server:
        await server.serve_forever()


asyncio.run(main())

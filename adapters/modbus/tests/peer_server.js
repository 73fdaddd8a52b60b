// An independent Modbus TCP server for the tests of the Modbus PLC access, built on the
// npm package modbus-serial. Usage: node peer_server.js PORT
//
// It holds 65536 holding registers, some of them preset (see below), prints "listening
// PORT" once it listens, then one line per request: "read ADDRESS COUNT" or
// "write ADDRESS COUNT". A request over the protocol's limits (125 registers a read, 123
// a write) is refused with an exception and printed as "over-limit read|write ADDRESS COUNT".
"use strict";
const ModbusRTU = require("modbus-serial");

const port = Number(process.argv[2]);
const registers = new Uint16Array(65536);

// Presets the test knows: a 32-bit integer 0x12345678 high word first at 100, the float
// 1.5 (0x3FC00000) high word first at 200, a 16-bit array of 300 values i*3-100 at 300.
registers[100] = 0x1234;
registers[101] = 0x5678;
registers[200] = 0x3fc0;
registers[201] = 0x0000;
for (let i = 0; i < 300; i++) registers[300 + i] = (i * 3 - 100) & 0xffff;

function refuse() {
    const e = new Error("over the limit");
    e.modbusErrorCode = 0x03;  // illegal data value
    return e;
}

const vector = {
    getHoldingRegister(address) {
        console.log(`read ${address} 1`);
        return registers[address];
    },
    getMultipleHoldingRegisters(address, length) {
        if (length > 125 || address + length > 65536) {
            console.log(`over-limit read ${address} ${length}`);
            throw refuse();
        }
        console.log(`read ${address} ${length}`);
        return Array.from(registers.subarray(address, address + length));
    },
    setRegister(address, value) {
        console.log(`write ${address} 1`);
        registers[address] = value;
    },
    setRegisterArray(address, values) {
        if (values.length > 123 || address + values.length > 65536) {
            console.log(`over-limit write ${address} ${values.length}`);
            throw refuse();
        }
        console.log(`write ${address} ${values.length}`);
        values.forEach((v, i) => { registers[address + i] = v; });
    },
};

const server = new ModbusRTU.ServerTCP(vector, { host: "127.0.0.1", port: port, unitID: 1 });
server.on("initialized", () => console.log(`listening ${port}`));
server.on("serverError", (e) => {
    console.log(`error ${e.code || e.message}`);
    process.exit(3);
});
server.on("socketError", () => {});
server.on("error", () => {});
// Ends with the test that started it.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

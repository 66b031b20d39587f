"""zenvora.core"""
